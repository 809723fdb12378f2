#pragma once
// A std::ostream whose text goes to Python's sys.stdout or sys.stderr, so that
// a Motor's reports land where Python code expects them: print's stream,
// contextlib.redirect_stdout, unittest's capture.
#include <ostream>
#include <streambuf>
#include <string>

namespace kvtrn5::python {

class PythonTextBuffer final : public std::streambuf {
public:
    // `stream` is "stdout" or "stderr"; `fallback` takes the text while the
    // interpreter shuts down and Python objects may no longer be touched.
    PythonTextBuffer(const char* stream, std::ostream& fallback);
    ~PythonTextBuffer() override;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    // Hands the text gathered so far to Python, taking the GIL for it.
    int sync() override;

private:
    void write_to_python(const std::string& text);

    const char* stream_;
    std::ostream& fallback_;
    std::string pending_;
};

class PythonTextStream final : public std::ostream {
public:
    PythonTextStream(const char* stream, std::ostream& fallback);

private:
    PythonTextBuffer buffer_;
};

}  // namespace kvtrn5::python
