#pragma once
// The two Tango classes of the server: what attributes and commands their
// devices have, how they describe themselves, and how they are made from
// the names Tango gives.
#include <map>
#include <string>
#include <vector>

#include "motor_placement.h"
#include "server_context.h"
#include "tango_glue.h"

namespace kvtrn5::tango_server {

// What both classes share: the context, and how new devices are exported.
class ServerClass : public Tango::DeviceClass {
protected:
    // Tango's DeviceClass keeps a reference to its name.
    ServerClass(std::string& name, ServerContext& context, const char* description);
    // Exports the devices from `first_new` on: by the database's entry, or
    // by name without a database.
    void export_new_devices(std::size_t first_new);

    ServerContext& context_;
};

class ControllerClass final : public ServerClass {
public:
    explicit ControllerClass(ServerContext& context);

    void attribute_factory(std::vector<Tango::Attr*>& attributes) override;
    void command_factory() override;
    void device_factory(const Tango::DevVarStringArray* names) override;

private:
    static void sequence_attributes(std::vector<Tango::Attr*>& attributes);
};

class MotorClass final : public ServerClass {
public:
    explicit MotorClass(ServerContext& context);

    void attribute_factory(std::vector<Tango::Attr*>& attributes) override;
    void command_factory() override;
    void device_factory(const Tango::DevVarStringArray* names) override;

private:
    std::map<std::string, Placement> places_;  // each motor device's, by name, as first made
};

// Hands the context to DServer::class_factory, which Tango calls on this
// thread from Util::server_init(); call it just before.
void set_server_context(ServerContext& context);

// Where the installed guide is, for the classes' doc_url.
inline constexpr char kDocUrl[] = "file:///usr/share/doc/kvtrn5/docs/tango.md";

}  // namespace kvtrn5::tango_server
