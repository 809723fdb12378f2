#pragma once
// A controller played by a test on the far end of a pseudo-terminal, with the
// timing the test chooses. The program under test opens path() as its serial
// port. Each command that arrives is answered by the next queued Answer (or
// by the default answerer): every chunk of the answer is written `at` its
// offset after the command arrived, its bytes paced at the line rate when one
// is set, so a test can place a line's bytes on either side of a read's end.
//
// A command has no terminator: the link writes one command and then waits,
// so whatever arrives in one piece is taken as one command.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtrn5::test {

class PtyController {
public:
    struct Chunk {
        std::chrono::milliseconds at;  // after the command's arrival
        std::string bytes;
    };
    using Answer = std::vector<Chunk>;
    using Answerer = std::function<Answer(const std::string& command)>;

    // `baud` 0 writes each chunk at once; otherwise a byte every 10/baud s.
    explicit PtyController(int baud = 0);
    ~PtyController();
    PtyController(const PtyController&) = delete;
    PtyController& operator=(const PtyController&) = delete;

    const std::string& path() const { return path_; }

    // The next command gets this answer.
    void answer(Answer answer);
    // Commands with no queued answer get what this gives; by default a plain
    // "END\r\n" at once.
    void answer_with(Answerer answerer);
    // Bytes sent now, unasked.
    void send(const std::string& bytes);
    // Closes the controller's end, as an unplugged adapter does.
    void hang_up();

    std::vector<std::string> commands() const;
    // Waits until `count` commands have arrived; false after `bound`.
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds bound) const;

    // A whole reply of one data line per token and the closing line, at `at`.
    static Answer reply(const std::vector<std::string>& tokens, std::chrono::milliseconds at = {});

private:
    void serve();
    void write_paced(const std::string& bytes);
    bool wait_until(std::chrono::steady_clock::time_point when);

    int master_ = -1;
    int slave_ = -1;  // held until the first command, so the terminal is not hung up before the port opens
    int wake_[2] = {-1, -1};
    std::string path_;
    int baud_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Answer> answers_;
    Answerer answerer_;
    std::vector<std::string> commands_;
    std::deque<std::string> unasked_;
    bool stop_ = false;
    bool hang_up_ = false;
    std::thread thread_;
};

}  // namespace kvtrn5::test
