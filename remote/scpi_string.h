#pragma once
// SCPI string data as a reply or a command writes it.
#include <string>
#include <string_view>

namespace kvtrn5::remote {

// `text` in double quotes, a double quote inside written twice:
// say "hi" -> "say ""hi""".
std::string quoted_string(std::string_view text);

}  // namespace kvtrn5::remote
