/*
 * Passes the property tables to Tango's wizard and reads a device's configured values from the
 * database. The DeviceProperties constructor does all the reading, choosing one source per row and
 * storing the split values; the accessors work on that copy, so later database edits show only in
 * a new object. text() joins what values() finds, and number() and flag() parse that text. An
 * unset property stays nullopt all the way: the table's default goes to the wizard only.
 */
#include "device_properties.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "device_requests.h"

namespace kvtrn5::tango_server {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Jive stores one value a line; tango_admin and a file database may give
// "A,B,C" as one.
std::vector<std::string> split_values(const std::vector<std::string>& lines) {
    // Empty pieces are kept, so "A, B," gives "A", "B" and "", and an empty line gives one empty
    // value.
    std::vector<std::string> values;
    for (const std::string& line : lines) {
        std::string::size_type start = 0;
        while (true) {
            const auto comma = line.find(',', start);
            values.push_back(trimmed(line.substr(start, comma - start)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return values;
}

Tango::DbData data_of(std::span<const PropertyRow> rows) {
    Tango::DbData data;
    for (const PropertyRow& row : rows) data.emplace_back(row.name);
    return data;
}

}  // namespace

void describe_properties(Tango::DeviceClass& device_class, std::span<const PropertyRow> rows) {
    for (const PropertyRow& row : rows) {
        std::string name = row.name, description = row.description, default_value = row.default_value;
        device_class.add_wiz_dev_prop(name, description, default_value);
        if (row.class_wide) {
            std::string class_description = description + " Default for every device of the class.";
            device_class.add_wiz_class_prop(name, class_description, default_value);
        }
    }
}

DeviceProperties::DeviceProperties(const std::string& device, const std::string& class_name,
                                   std::span<const PropertyRow> rows)
    : device_(device) {
    for (const PropertyRow& row : rows) names_.emplace_back(row.name);
    // Sized before the early return, so values() can index it even when there is no database.
    values_.resize(rows.size());
    if (!Tango::Util::_UseDb) return;
    Tango::Database* database = Tango::Util::instance()->get_database();
    Tango::DbData own = data_of(rows);
    database->get_device_property(device, own);
    Tango::DbData shared = data_of(rows);
    database->get_class_property(class_name, shared);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Both lists were built from rows, so index i is the same property in each. The class
        // value counts only for a class_wide row: a class's Types serves a device without its own,
        // a class's Port is ignored.
        Tango::DbDatum& datum = !own[i].is_empty() ? own[i] : shared[i];
        if (datum.is_empty() || (&datum == &shared[i] && !rows[i].class_wide)) continue;
        std::vector<std::string> lines;
        datum >> lines;
        values_[i] = split_values(lines);
    }
}

std::optional<std::vector<std::string>> DeviceProperties::values(const char* name) const {
    const auto found = std::find(names_.begin(), names_.end(), name);
    return found == names_.end() ? std::nullopt : values_[static_cast<std::size_t>(found - names_.begin())];
}

std::optional<std::string> DeviceProperties::text(const char* name) const {
    const auto all = values(name);
    if (!all) return std::nullopt;
    std::string text;
    for (const std::string& value : *all) text += (text.empty() ? "" : ",") + value;
    return text;
}

// from_chars must consume the whole joined text without error, so "2x", "1,2", an empty value and
// one too big for long all throw.
std::optional<long> DeviceProperties::number(const char* name) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    long number = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error != std::errc{} || end != value->data() + value->size()) {
        throw_not_configured(device_ + ": property " + name + " is '" + *value + "', not a whole number",
                             device_ + "::init_device");
    }
    return number;
}

// Case is ignored, so "Yes" is true. An empty value throws; only an unset one gives nullopt.
std::optional<bool> DeviceProperties::flag(const char* name) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const std::string word = lower(*value);
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    throw_not_configured(device_ + ": property " + name + " is '" + *value + "', not true or false",
                         device_ + "::init_device");
}

}  // namespace kvtrn5::tango_server
