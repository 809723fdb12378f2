/*
 * Gathers the text written to a C++ stream and hands it over in whole pieces, to Python's own
 * stream or to the fallback while the interpreter shuts down. Both write paths only append to
 * pending_; nothing leaves until a flush or the destructor calls sync(), which picks the
 * destination.
 */
#include "python_stream.h"

#include <pybind11/pybind11.h>

#include "interpreter.h"

namespace py = pybind11;

namespace kvtrn5::python {

PythonTextBuffer::PythonTextBuffer(const char* stream, std::ostream& fallback) : stream_(stream), fallback_(fallback) {}

PythonTextBuffer::~PythonTextBuffer() { sync(); }

PythonTextBuffer::int_type PythonTextBuffer::overflow(int_type ch) {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) pending_ += traits_type::to_char_type(ch);
    return traits_type::not_eof(ch);
}

std::streamsize PythonTextBuffer::xsputn(const char* text, std::streamsize count) {
    pending_.append(text, static_cast<std::size_t>(count));
    return count;
}

int PythonTextBuffer::sync() {
    if (pending_.empty()) return 0;
    std::string text;
    // Emptied before the write, so text that Python's stream refuses is dropped, not written again
    // by the next flush.
    text.swap(pending_);
    if (python_is_finalizing()) {
        fallback_ << text << std::flush;
    } else {
        write_to_python(text);
    }
    return 0;
}

void PythonTextBuffer::write_to_python(const std::string& text) {
    py::gil_scoped_acquire gil;
    try {
        // Looked up at every write, as print does: redirections take effect at once.
        const auto stream = py::reinterpret_borrow<py::object>(PySys_GetObject(stream_));
        if (!stream || stream.is_none()) return;
        const py::object line = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
        if (!line) throw py::error_already_set();
        stream.attr("write")(line);
    } catch (py::error_already_set& error) {
        // A stream that fails must not unwind through the Motor's exchange.
        error.discard_as_unraisable(stream_);
    }
}

PythonTextStream::PythonTextStream(const char* stream, std::ostream& fallback)
    : std::ostream(nullptr), buffer_(stream, fallback) {
    // The base is constructed before buffer_ exists, so it starts with a null buffer; setting the
    // real one here also clears the badbit that the null one left.
    rdbuf(&buffer_);
}

}  // namespace kvtrn5::python
