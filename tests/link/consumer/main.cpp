/*
 * Exits with 0 only when a missing port is refused with an IoError and format_fixed rounds
 * 29.9958... to "29.996".
 */
#include <iostream>

#include "motor_lib.h"
#include "number_format.h"

int main() {
    try {
        kvtrn5::Motor motor("/nonexistent/serial/port");
        std::cerr << "opened a port that does not exist\n";
        return 1;
    } catch (const kvtrn5::IoError& error) {
        std::cout << "refused as expected: " << error.what() << '\n';
    }
    return kvtrn5::format_fixed(29.99580744749781, 3) == "29.996" ? 0 : 1;
}
