// The Windows side of the printing channels: the spooler, Winsock, the shell's print verbs, the
// COM ports and the printer lists. Built on Windows only; the other platforms use their own
// channels in printing.cpp.
#include "tavrin/services/printing_win32.hpp"

#ifdef _WIN32
#include "tavrin/error.hpp"
#include "tavrin/services/printing.hpp"

#ifndef NOMINMAX
#define NOMINMAX  // keep std::min and std::max usable
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <wbemidl.h>
#include <winspool.h>

#include <algorithm>
#include <system_error>

namespace tavrin::services::printing::win32 {

namespace fs = std::filesystem;

namespace {

// The first call only measures and the second fills the buffer. The length is passed explicitly,
// so the view needs no terminator and n counts none: the two UTF-8 bytes of "é" give n = 1. Empty
// input returns early because the API rejects a length of zero.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* wide) {
    if (wide == nullptr || *wide == 0) return {};
    // Length -1 means "read up to the terminator", so n includes it: "abc" gives 4, and the
    // trailing zero is popped below.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

// True means the shell accepted the verb, not that anything was printed. parameters may be null
// when the verb takes none.
bool shell_execute(const wchar_t* verb, const std::wstring& file, const std::wstring* parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Makes the call finish its launch work before returning, so it does not depend on the calling
    // thread living on or pumping messages.
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters != nullptr ? parameters->c_str() : nullptr;
    info.lpDirectory = L".";
    info.nShow = SW_HIDE;
    return ShellExecuteExW(&info) != FALSE;
}

}  // namespace

// One RAW spooler job named "TAVRIN Receipt"; the printer handle is closed in every case.
bool send_raw(std::string_view printer_name, std::string_view data) {
    std::wstring name = widen(printer_name);
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, nullptr)) return false;
    bool ok = false;
    // The spooler structures take non-const pointers, so the texts live in local strings that must
    // outlast the StartDocPrinterW call.
    std::wstring doc_name = widen(RAW_JOB_NAME);
    std::wstring data_type = L"RAW";
    DOC_INFO_1W info{doc_name.data(), nullptr, data_type.data()};
    // Level 1 matches DOC_INFO_1W, and a job id of 0 means failure. Each End call below runs only
    // if its Start succeeded.
    if (StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info)) != 0) {
        if (StartPagePrinter(printer)) {
            DWORD written = 0;
            // RAW data goes to the device unrendered, so it must already be in the printer's own
            // language. A short write counts as failure.
            ok = WritePrinter(printer, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), &written) &&
                 written == data.size();
            EndPagePrinter(printer);
        }
        EndDocPrinter(printer);
    }
    ClosePrinter(printer);
    return ok;
}

bool send_network(const std::string& host, int port, std::string_view data) {
    WSADATA wsa{};
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    // Declared only after WSAStartup succeeded, so each later return closes the socket first and
    // then balances the startup.
    struct Cleanup {
        SOCKET sock = INVALID_SOCKET;
        ~Cleanup() {
            if (sock != INVALID_SOCKET) closesocket(sock);
            WSACleanup();
        }
    } guard;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    // A dotted IPv4 address is used directly; other text goes to the resolver, limited to IPv4
    // because sa is a sockaddr_in.
    if (InetPtonA(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
        // Only the first result is used, and its address is copied before the list is freed. The
        // port set above stays.
        sa.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    guard.sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (guard.sock == INVALID_SOCKET) return false;
    // A blocking connect would wait for the system's own time-out; non-blocking, it returns at
    // once and select sets the limit.
    u_long non_blocking = 1;
    ioctlsocket(guard.sock, FIONBIO, &non_blocking);
    if (::connect(guard.sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(guard.sock, &writable);
        // Winsock reports a failed connection in the except set, not the writable one. Without
        // this set a refused connection would wait out the full five seconds.
        fd_set failed = writable;
        timeval tv{5, 0};
        if (select(0, nullptr, &writable, &failed, &tv) != 1 || !FD_ISSET(guard.sock, &writable)) return false;
    }
    // Back to blocking mode, since SO_SNDTIMEO governs blocking sends and a full buffer would
    // otherwise fail at once with WSAEWOULDBLOCK.
    non_blocking = 0;
    ioctlsocket(guard.sock, FIONBIO, &non_blocking);
    // Winsock takes this option as a DWORD of milliseconds, not a timeval.
    const DWORD send_timeout = 5000;
    setsockopt(guard.sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout), sizeof send_timeout);
    std::string_view rest = data;
    // send may take fewer bytes than offered, so the loop drops what was taken. The 1 MiB cap
    // keeps the length within int: 2.5 MiB needs at least three passes.
    while (!rest.empty()) {
        const int n = ::send(guard.sock, rest.data(), static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)), 0);
        if (n == SOCKET_ERROR) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    shutdown(guard.sock, SD_SEND);
    return true;
}

bool print_pdf(std::string_view printer_name, const fs::path& pdf) {
    // The shell's own verbs with the file and the quoted printer name as separate values; no
    // command text is ever built for a shell.
    const std::wstring file = pdf.wstring();
    // The quotes keep a name with spaces as one argument.
    const std::wstring params = L"\"" + widen(printer_name) + L"\"";
    if (shell_execute(L"printto", file, &params)) return true;
    return shell_execute(L"print", file, nullptr);  // the default printer
}

// Opens the port at the baud rate, 8N1 without flow control, writes the bytes, closes.
void write_serial(std::string_view port, int baudrate, std::string_view bytes) {
    // The device prefix is needed for ports above COM9: "COM12" becomes \\.\COM12.
    const std::wstring name = L"\\\\.\\" + widen(port);
    // Share mode 0 takes the port exclusively, so this fails while another program holds it.
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the port's current settings, so fields not assigned below keep their values.
    // After a failure the later steps are skipped through ok.
    bool ok = GetCommState(handle, &dcb);
    dcb.BaudRate = static_cast<DWORD>(baudrate);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    ok = ok && SetCommState(handle, &dcb);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 1000;
    ok = ok && SetCommTimeouts(handle, &timeouts);
    DWORD written = 0;
    ok = ok && WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) throw std::system_error(static_cast<int>(error), std::system_category());
}

std::vector<std::string> spooler_printers() {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0, count = 0;
    // This call is expected to fail; it only reports the bytes needed, and 0 means there are no
    // printers.
    EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
    if (needed == 0) return {};
    std::vector<BYTE> buffer(needed);
    if (!EnumPrintersW(flags, nullptr, 4, buffer.data(), needed, &needed, &count)) {
        throw Error("spooler_enumeration_failed");
    }
    std::vector<std::string> names;
    // The structures point to strings inside the same buffer, so the names are copied while it is
    // alive. The level 4 requested above must match this type.
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) names.push_back(narrow(info[i].pPrinterName));
    return names;
}

std::vector<std::string> wmi_printers() {
    // Failure is tolerated: a thread already in another COM mode can still use COM. Only a
    // successful call, S_FALSE included, is balanced by CoUninitialize.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::vector<std::string> names;
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* rows = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator));
    BSTR ns = SysAllocString(L"ROOT\\CIMV2");
    BSTR wql = SysAllocString(L"WQL");
    BSTR query = SysAllocString(L"Select Name from Win32_Printer");
    // From here hr carries the first failure past the remaining steps to the shared clean-up.
    if (SUCCEEDED(hr)) hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    if (SUCCEEDED(hr)) {
        // Lets WMI act under the caller's identity when it answers calls on this proxy.
        hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                               RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    }
    if (SUCCEEDED(hr)) {
        hr = services->ExecQuery(wql, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows);
    }
    while (SUCCEEDED(hr) && rows != nullptr) {
        IWbemClassObject* row = nullptr;
        ULONG got = 0;
        // Waits without limit for one row; a result other than WBEM_S_NO_ERROR, such as the end of
        // the rows, stops the loop.
        if (rows->Next(WBEM_INFINITE, 1, &row, &got) != WBEM_S_NO_ERROR || got == 0) break;
        VARIANT value;
        VariantInit(&value);
        if (SUCCEEDED(row->Get(L"Name", 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR) {
            names.push_back(narrow(value.bstrVal));
        }
        // Frees the BSTR, so the name has to be converted first.
        VariantClear(&value);
        row->Release();
    }
    // Interfaces must be released before CoUninitialize, and the error is thrown only after that.
    if (rows != nullptr) rows->Release();
    if (services != nullptr) services->Release();
    if (locator != nullptr) locator->Release();
    SysFreeString(ns);
    SysFreeString(wql);
    SysFreeString(query);
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(hr)) throw Error("wmi_failed");
    return names;
}

}  // namespace tavrin::services::printing::win32

#endif
