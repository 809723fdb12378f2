#pragma once
// Kvtrn5Motor: one channel of a controller as a Tango device. Writing
// Position is Pos_run, MoveRelative is Move_run; Reset, JogForward,
// JogBackward and Stop are the motor frame's buttons. The channel's soft
// limits are Position's min_value and max_value: the session applies them
// to every move.
#include <string>

#include "event_publisher.h"
#include "motor_placement.h"
#include "server_context.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

class MotorDevice final : public Tango::Device_5Impl, public EventPublisher::Subscriber {
public:
    static constexpr char kClassName[] = "Kvtrn5Motor";
    static constexpr char kDescription[] =
        "One channel of a KV-TRN5 controller (properties Controller and Channel): its angle in degrees, read and "
        "written, its soft limits as Position's min_value and max_value. Moves return as they start: wait for "
        "State.";

    MotorDevice(Tango::DeviceClass* device_class, const std::string& name, const Placement& place,
                ServerContext& context);
    ~MotorDevice() override;

    void init_device() override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    // A client's new attribute configuration: Position's limits go to the
    // session at once.
    void set_attribute_config_5(const Tango::AttributeConfigList_5& new_conf,
                                const Tango::ClntIdent& cl_ident) override;
    void set_attribute_config_4(const Tango::AttributeConfigList_3& new_conf,
                                const Tango::ClntIdent& cl_ident) override;
    void set_attribute_config_3(const Tango::AttributeConfigList_3& new_conf) override;

    const Placement& place() const { return place_; }

    // Attributes
    void read_position(Tango::Attribute& attribute);
    void write_position(Tango::WAttribute& attribute);
    void read_steps(Tango::Attribute& attribute);
    void read_unit_type(Tango::Attribute& attribute);

    // Commands
    void move_relative(Tango::DevDouble degrees);
    void reset();
    void jog_forward();
    void jog_backward();
    void stop();

    // EventPublisher::Subscriber
    Tango::DeviceImpl& device() override { return *this; }
    void show(const ControllerView& view) override;

private:
    void name_the_channel();
    // Gives the session Position's min_value and max_value.
    void give_limits();
    // Shows limits the session moved (Clear_all moves the zero they are
    // measured from) as Position's min_value and max_value.
    void show_limits(const std::optional<Limits>& limits);
    void request(const char* what, Settle settle, SessionHost::Call call);
    int index() const { return place_.channel - 1; }
    SessionHost& host() { return controller_.host; }

    ServerContext& context_;
    Placement place_;
    ServedController& controller_;

    // The limits last given to the session, or shown from it.
    std::optional<Limits> limits_given_;
    std::optional<Limits> limits_seen_;  // in the last view shown

    // What was last pushed as events.
    Tango::DevState pushed_state_ = Tango::UNKNOWN;
    std::string pushed_status_;
    Tango::AttrQuality pushed_quality_ = Tango::ATTR_INVALID;
    double pushed_angle_ = 0.0;
    std::int64_t pushed_steps_ = 0;
    bool pushed_steps_known_ = false;

    // Values handed to Tango by the reads; they must outlive the read call.
    std::string status_;
    Tango::DevDouble position_read_ = 0.0;
    Tango::DevLong64 steps_read_ = 0;
    std::string type_read_;
    Tango::DevString type_read_text_ = nullptr;
};

}  // namespace kvtrn5::tango_server
