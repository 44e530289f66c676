/*
 * A Windows host as a Visual C++ project writes one: it links Quorvane.dll
 * through an import library and calls the four functions against a running
 * keeper. It declares the few Windows functions it needs itself and uses no
 * C runtime, so clang-cl builds it without Visual C++ headers or libraries
 * (QUORVANE_HOST_NO_CRT, entry point HostEntry); MinGW builds the same file
 * as an ordinary program with main().
 *
 * Environment: QUORVANE_KEEPER_PORT (the keeper's port on 127.0.0.1),
 * QUORVANE_HOST_ID (the endpoint id to register, 1 to 23 characters).
 * Without QUORVANE_KEEPER_PORT it names a port nothing listens on
 * (127.0.0.1:1) and checks the results for a failed connection instead, for
 * machines where no keeper runs beside it.
 * The library's log lines go to standard output; this program reports on
 * standard error and exits 0 only when every result is the expected one.
 */
#include <quorvane.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* value,
                                                                      unsigned long size);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define STD_ERROR_HANDLE_ ((unsigned long)-12)
/* The keeper's refusal code for a look-up that matches no registration. */
#define NO_ENDPOINT_AVAILABLE 4

static int failures = 0;

static unsigned long TextLength(const char* text) {
    unsigned long n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

static void Report(const char* text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE_), text, TextLength(text), &written, 0);
}

static void ReportNumber(int value) {
    char digits[16];
    int i = (int)sizeof digits - 1;
    unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    digits[i] = '\0';
    do {
        digits[--i] = (char)('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0u && i > 1);
    if (value < 0) digits[--i] = '-';
    Report(digits + i);
}

static void Expect(const char* what, int got, int wanted) {
    if (got == wanted) return;
    Report("windows host: ");
    Report(what);
    Report(" returned ");
    ReportNumber(got);
    Report(", expected ");
    ReportNumber(wanted);
    Report("\n");
    ++failures;
}

static void Fill(unsigned char* field, unsigned long size, const char* text) {
    unsigned long i = 0;
    for (; i < size && text[i] != '\0'; ++i) field[i] = (unsigned char)text[i];
    for (; i < size; ++i) field[i] = 0;
}

static int SameBytes(const unsigned char* a, const unsigned char* b, unsigned long size) {
    unsigned long i;
    for (i = 0; i < size; ++i) {
        if (a[i] != b[i]) return 0;
    }
    return 1;
}

/* No connection: registration reports 1, removal and look-up 0, and the id
   buffer stays as it was. */
static void RunWithoutKeeper(void) {
    unsigned char record[QUORVANE_ENDPOINT_RECORD_SIZE];
    unsigned char query[QUORVANE_ENDPOINT_QUERY_SIZE];
    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];
    unsigned char untouched[QUORVANE_ENDPOINT_ID_SIZE];

    Fill(record, sizeof record, "nobody-listens");
    Fill(query, sizeof query, "nobody-listens");
    Fill(id, sizeof id, "untouched");
    Fill(untouched, sizeof untouched, "untouched");
    Expect("SetMCUKeeper(NULL)", SetMCUKeeper(0, 1, 1), -1);
    Expect("SetMCUKeeper", SetMCUKeeper("127.0.0.1", 1, 1), 0);
    Expect("RegMCU", RegMCU(record), 1);
    Expect("UnRegMCU", UnRegMCU(record), 0);
    Expect("GetMCU", GetMCU(query, id), 0);
    if (!SameBytes(id, untouched, sizeof id)) {
        Report("windows host: GetMCU wrote the id buffer without an acknowledgement\n");
        ++failures;
    }
}

/* A keeper on 127.0.0.1:port: register, look up, unregister, look up again. */
static void RunWithKeeper(unsigned short port, const char* id_text) {
    unsigned char record[QUORVANE_ENDPOINT_RECORD_SIZE];
    unsigned char query[QUORVANE_ENDPOINT_QUERY_SIZE];
    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];

    Fill(record, sizeof record, id_text);
    Fill(query, sizeof query, id_text);
    Fill(id, sizeof id, "");
    Expect("SetMCUKeeper", SetMCUKeeper("127.0.0.1", port, 5), 0);
    Expect("RegMCU", RegMCU(record), 0);
    Expect("GetMCU (registered)", GetMCU(query, id), 0);
    if (!SameBytes(id, record, sizeof id)) {
        Report("windows host: GetMCU handed out another id than the one registered\n");
        ++failures;
    }
    Expect("UnRegMCU", UnRegMCU(record), 0);
    Expect("GetMCU (removed)", GetMCU(query, id), NO_ENDPOINT_AVAILABLE);
}

static int Run(void) {
    char port_text[8];
    char id_text[QUORVANE_ENDPOINT_RECORD_SIZE];
    unsigned long port = 0, port_length, id_length, i;

    /* Each call returns the text's length, 0 when the variable is not set,
       or the room it needs when the buffer is too small. */
    port_length = GetEnvironmentVariableA("QUORVANE_KEEPER_PORT", port_text, sizeof port_text);
    if (port_length == 0) {
        RunWithoutKeeper();
    } else {
        for (i = 0;
             i < port_length && i < sizeof port_text && port_text[i] >= '0' && port_text[i] <= '9';
             ++i)
            port = port * 10u + (unsigned long)(port_text[i] - '0');
        id_length = GetEnvironmentVariableA("QUORVANE_HOST_ID", id_text, sizeof id_text);
        if (port == 0 || port > 65535 || i != port_length || id_length == 0 ||
            id_length >= sizeof id_text) {
            Report(
                "windows host: QUORVANE_KEEPER_PORT must be 1..65535 and QUORVANE_HOST_ID "
                "1 to 23 characters\n");
            return 2;
        }
        RunWithKeeper((unsigned short)port, id_text);
    }

    if (failures != 0) {
        Report("windows host: some results were not the expected ones\n");
        return 1;
    }
    Report("windows host: all results as expected\n");
    return 0;
}

#ifdef QUORVANE_HOST_NO_CRT
void __cdecl HostEntry(void) { ExitProcess((unsigned int)Run()); }
#else
int main(void) { return Run(); }
#endif
