#pragma once
// Standard output that never holds the program up. A lab script may start a
// program with its output going to a pipe it never reads: once the pipe is
// full, every further write would wait for ever, and with it the thread that
// wrote (the session's, or the link's in the middle of a connect). Lines
// that would wait are dropped instead, counted, and the count is written once
// the output takes lines again. The journal keeps every line either way.
#include <mutex>
#include <streambuf>
#include <string>

namespace kvtrn5 {

class UnblockedOutput : public std::streambuf {
public:
    // Takes over std::cout's buffer until destroyed; `program` names the
    // program in the line about dropped lines.
    explicit UnblockedOutput(std::string program);
    ~UnblockedOutput() override;
    UnblockedOutput(const UnblockedOutput&) = delete;
    UnblockedOutput& operator=(const UnblockedOutput&) = delete;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    // Writes the pending line if the output takes it now, else drops it.
    void flush_line();
    bool write_now(const std::string& bytes) const;

    std::string program_;
    std::streambuf* previous_;
    std::mutex mutex_;  // the session's thread and the link's both write
    std::string line_;
    unsigned long long dropped_ = 0;
};

}  // namespace kvtrn5
