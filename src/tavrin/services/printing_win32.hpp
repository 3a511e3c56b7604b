// The Windows printing channels (printing_win32.cpp); declared everywhere, defined on Windows only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::services::printing::win32 {

// One RAW spooler job named "TAVRIN Receipt"; the printer handle is closed in every case.
bool send_raw(std::string_view printer_name, std::string_view data);
// TCP to host:port with a 5 s time-out on the connection and each send; false on an error.
bool send_network(const std::string& host, int port, std::string_view data);
// The shell's "printto" verb with the printer, else "print" to the default printer.
bool print_pdf(std::string_view printer_name, const std::filesystem::path& pdf);
// Opens the COM port at the baud rate, 8N1 without flow control, writes the bytes, closes.
void write_serial(std::string_view port, int baudrate, std::string_view bytes);
// The spooler's local and connected printers; the WMI Win32_Printer names.
std::vector<std::string> spooler_printers();
std::vector<std::string> wmi_printers();

}  // namespace tavrin::services::printing::win32
