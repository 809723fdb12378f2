#pragma once

// What the simulator's tests share: options, scratch files, wire arithmetic.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "controller_sim.h"
#include "sim_client.h"

namespace kvtrn5::sim::testing {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Fast enough that a 3148-step move is over in well under a millisecond.
inline constexpr double fast = 1000.0;
// Not something a passing run ever waits for.
inline constexpr auto deadline = 10s;

inline Options fast_options(int baud = 0) {
    Options o;
    o.speedup = fast;
    o.baud = baud;
    return o;
}

// A move this long at speed-up 1 (200 s) cannot finish during a test unless
// the test speeds it up.
inline constexpr long long endless_move = 1'000'000;

inline bool any_sent(const std::vector<TranscriptEntry>& t) {
    for (const auto& e : t)
        if (e.dir == TranscriptEntry::Dir::Sent) return true;
    return false;
}

// Time the wire needs for `bytes` bytes at 10 bits a byte.
inline std::chrono::duration<double> wire_time(std::size_t bytes, int baud) {
    return std::chrono::duration<double>(static_cast<double>(bytes) * 10.0 / baud);
}

// Raw bytes cut into lines at CR LF (without them); a last line without its
// CR LF is left out.
inline Lines lines_of(std::string_view bytes) {
    Lines lines;
    for (auto eol = bytes.find("\r\n"); eol != std::string_view::npos; eol = bytes.find("\r\n")) {
        lines.emplace_back(bytes.substr(0, eol));
        bytes.remove_prefix(eol + 2);
    }
    return lines;
}

// The lines of a whole reply: its data lines, then "END".
inline Lines ending_with_end(Lines data) {
    data.push_back("END");
    return data;
}

// The raw bytes of a reply, up to its END, and when its command went out.
struct TimedReply {
    std::chrono::steady_clock::time_point sent;
    Received reply;
};

inline std::optional<TimedReply> timed_exchange(Client& client, std::string_view command) {
    const auto sent = std::chrono::steady_clock::now();
    client.send(command);
    auto reply = client.read_until("END\r\n");
    if (!reply) return std::nullopt;
    return TimedReply{sent, std::move(*reply)};
}

// A scratch path named after the test, removed (with anything beside it that
// starts with its name) at the end of the test.
class TempPath {
public:
    explicit TempPath(const std::string& stem)
        : path_(std::filesystem::temp_directory_path() /
                (stem + "-" + std::to_string(::getpid()) + "-" + test_name())) {
        remove();
    }
    ~TempPath() { remove(); }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

    std::string str() const { return path_.string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    // Parameterised tests have a '/' in their names.
    static std::string test_name() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }

    void remove() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        std::filesystem::remove(path_.string() + ".tmp", ec);
    }

    std::filesystem::path path_;
};

}  // namespace kvtrn5::sim::testing
