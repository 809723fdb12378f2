/*
 * Keeps three step counts in a small text file and replaces that file as a whole, so that a failed
 * save leaves the old counts in place. Loading and the check in advance report trouble by throwing
 * through fail(), while a save hands its reason back as text. The check and the save both go
 * through the same temporary name beside the file, so calls for one path must not overlap.
 */
#include "eeprom_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "controller_sim.h"
#include "unique_fd.h"

namespace kvtrn5::sim {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Creates (or empties) a file for writing only.
UniqueFd create_for_writing(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes or be interrupted by a signal; the loop carries
        // on with what is left.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void EepromFile::fail(const std::string& reason) const { throw EepromError("EEPROM file '" + path_ + "' " + reason); }

std::array<long long, 3> EepromFile::load(long long min, long long max) const {
    std::array<long long, 3> values{};
    std::error_code ec;
    const auto kind = std::filesystem::status(path_, ec).type();
    if (kind == std::filesystem::file_type::not_found) return values;  // a fresh unit: nothing stored yet
    // Opening a folder for reading can succeed on Linux; without this test the error would be the
    // misleading one about step counts.
    if (kind == std::filesystem::file_type::directory) fail("is a folder");
    std::ifstream in(path_);
    if (!in) fail("cannot be read: " + errno_text(errno));
    for (auto& v : values) {
        // Text that is no number, a missing count and one too large for long long all end here.
        if (!(in >> v)) fail("does not hold three step counts");
        if (v < min || v > max) fail("holds the count " + std::to_string(v) + ", outside the counters' range");
    }
    return values;
}

void EepromFile::check_writable() const {
    std::error_code ec;
    const auto kind = std::filesystem::status(path_, ec).type();
    if (kind == std::filesystem::file_type::directory) fail("is a folder");
    if (kind != std::filesystem::file_type::not_found) {
        // Opened for appending, so that its contents stay as they are.
        if (!UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)))
            fail("cannot be written: " + errno_text(errno));
    }
    // Tries the folder by really creating the temporary file; one left over from an earlier store
    // is emptied and removed.
    if (!create_for_writing(temp_path()))
        fail("cannot be written: " + errno_text(errno) + " (creating '" + temp_path() + "')");
    ::unlink(temp_path().c_str());
}

std::optional<std::string> EepromFile::store(const std::array<long long, 3>& values) const {
    std::string text;
    for (long long v : values) text += std::to_string(v) + '\n';
    const std::string temp = temp_path();
    const auto failed = [&](const std::string& step) {
        // The text is made before the unlink, which may overwrite errno.
        const std::string reason = step + ": " + errno_text(errno);
        ::unlink(temp.c_str());
        return reason;
    };
    {
        const UniqueFd fd = create_for_writing(temp);
        if (!fd) return failed("cannot create '" + temp + "'");
        if (!write_all(fd.get(), text)) return failed("cannot write '" + temp + "'");
        // Flushed before the rename, so that a crash cannot leave the new name on contents that
        // never reached the disk.
        if (::fsync(fd.get()) != 0) return failed("cannot flush '" + temp + "'");
    }
    if (std::rename(temp.c_str(), path_.c_str()) != 0) return failed("cannot rename '" + temp + "' to '" + path_ + "'");
    return std::nullopt;
}

}  // namespace kvtrn5::sim
