#pragma once
// Kvtrn5Motor: one channel of the controller as a Tango device. Writing
// Position is Pos_run, MoveRelative is Move_run; Reset, JogForward,
// JogBackward and Stop are the motor frame's buttons.
#include <string>

#include "event_publisher.h"
#include "server_context.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

class MotorDevice final : public Tango::Device_5Impl, public EventPublisher::Subscriber {
public:
    static constexpr char kClassName[] = "Kvtrn5Motor";

    // `place` counts the server's motor devices from 1: the channel unless
    // the property Channel says otherwise.
    MotorDevice(Tango::DeviceClass* device_class, const std::string& name, int place, ServerContext& context);
    ~MotorDevice() override;

    void init_device() override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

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
    void read_properties();
    void request(const char* what, Settle settle, SessionHost::Call call,
                 std::string (*interlocked)(const ControllerView&) = nullptr);
    int index() const { return channel_ - 1; }

    ServerContext& context_;
    int place_;
    int channel_ = 1;  // 1..3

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
