#pragma once
// Kvtrn5Controller: the controller of one serial port as a Tango device.
// Connect, Disconnect, SavePositions and ClearPositions are the session's
// requests of the same names; writing SpeedLevel is SetSpeed. With
// AutoConnect, the server keeps it connected on its own. The Sequence
// commands load and run a measurement series with the controller's own
// sequence runner; State is RUNNING while a run is under way.
#include <optional>
#include <string>

#include "event_publisher.h"
#include "server_context.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

class ControllerDevice final : public Tango::Device_5Impl, public EventPublisher::Subscriber {
public:
    static constexpr char kClassName[] = "Kvtrn5Controller";
    static constexpr char kDescription[] =
        "A KV-TRN5 stepper-motor controller on one serial port (property Port); its three channels are "
        "Kvtrn5Motor devices. Commands return as soon as they are taken: wait for State.";

    // Reads the device's properties; `port` and `types` are those of the
    // command line, for a server of one controller.
    ControllerDevice(Tango::DeviceClass* device_class, const std::string& name, ServerContext& context);
    ~ControllerDevice() override;

    void init_device() override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    // Without a database, a client's attribute configuration is kept in memory.
    void set_attribute_config_5(const Tango::AttributeConfigList_5& new_conf,
                                const Tango::ClntIdent& cl_ident) override;
    void set_attribute_config_4(const Tango::AttributeConfigList_3& new_conf,
                                const Tango::ClntIdent& cl_ident) override;
    void set_attribute_config_3(const Tango::AttributeConfigList_3& new_conf) override;

    // Where it connects, once its properties are read.
    const ConnectionTarget& target() const { return target_; }

    // Attributes
    void read_speed_level(Tango::Attribute& attribute);
    void write_speed_level(Tango::WAttribute& attribute);
    void read_pulse_duration(Tango::Attribute& attribute);
    void read_port(Tango::Attribute& attribute);
    void read_sequence_state(Tango::Attribute& attribute);
    void read_sequence_point(Tango::Attribute& attribute);
    void read_sequence_time_left(Tango::Attribute& attribute);
    void read_sequence_log(Tango::Attribute& attribute);

    // Commands
    void connect();
    void disconnect();
    void save_positions();
    void clear_positions();
    void stop_all();
    void sequence_load(const std::string& csv);
    void sequence_run();
    void sequence_pause();
    void sequence_continue();
    void sequence_abort();
    void sequence_next();
    void sequence_resume();

    // EventPublisher::Subscriber
    Tango::DeviceImpl& device() override { return *this; }
    void show(const ControllerView& view) override;

private:
    void read_properties();
    void request(const char* what, Settle settle, SessionHost::Call call);
    SessionHost& host() { return controller_.host; }
    void run_sequence(const char* what, SessionHost::SequenceCall call);
    void push_sequence(const SequenceView& sequence, timeval& time);

    ServerContext& context_;
    ServedController& controller_;
    ConnectionTarget target_;  // where Connect opens; `retry` is AutoConnect

    // What was last pushed as events.
    Tango::DevState pushed_state_ = Tango::UNKNOWN;
    std::string pushed_status_;
    int pushed_level_ = -1;
    int pushed_pulse_ = -1;
    std::optional<SequenceView> pushed_sequence_;

    // Values handed to Tango by the reads; they must outlive the read call.
    std::string status_;
    Tango::DevShort level_read_ = 0;
    Tango::DevLong pulse_read_ = 0;
    std::string port_read_;
    Tango::DevString port_read_text_ = nullptr;
    std::string sequence_state_read_;
    Tango::DevString sequence_state_text_ = nullptr;
    Tango::DevLong sequence_point_read_ = 0;
    Tango::DevDouble sequence_time_read_ = 0.0;
    std::string sequence_log_read_;
    Tango::DevString sequence_log_text_ = nullptr;
};

}  // namespace kvtrn5::tango_server
