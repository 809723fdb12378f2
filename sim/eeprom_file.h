#pragma once

// The file that stands in for the controller's EEPROM: three step counts,
// one a line.

#include <array>
#include <optional>
#include <string>

namespace kvtrn5::sim {

class EepromFile {
public:
    explicit EepromFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }

    // The stored counts, or zeros when the file does not exist yet (a fresh
    // unit). Throws EepromError when it cannot be read or holds anything but
    // three counts within min..max.
    std::array<long long, 3> load(long long min, long long max) const;

    // Throws EepromError unless a store can be made: an existing file may be
    // written and its folder takes the temporary file a store writes first.
    // Leaves an existing file as it is.
    void check_writable() const;

    // Writes the counts to a temporary file beside the file, flushes it to
    // the disk and renames it over the file. The reason on failure.
    std::optional<std::string> store(const std::array<long long, 3>& values) const;

private:
    std::string temp_path() const { return path_ + ".tmp"; }
    [[noreturn]] void fail(const std::string& reason) const;

    std::string path_;
};

}  // namespace kvtrn5::sim
