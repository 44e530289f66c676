/*
 * A complete Quorvane host: registers an endpoint id with the keeper, looks
 * an endpoint up with that id as the filter, and removes the registration
 * again, printing each result.
 *
 *   host.exe [KEEPER-HOST [PORT [ID]]]    (default 127.0.0.1 7340 example-host)
 *
 * Exits 0 when the keeper acknowledged all three, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvane.h"

/* Lays TEXT out as the keeper expects a record, query or id: the characters
   (printable ASCII without space, 0x21-0x7E), then zero bytes to the end of
   the field. Returns 0 when TEXT does not fit with at least one zero byte. */
static int Fill(unsigned char* field, size_t size, const char* text) {
    size_t length = strlen(text);
    if (length >= size) return 0;
    memset(field, 0, size);
    memcpy(field, text, length);
    return 1;
}

int main(int argc, char** argv) {
    const char* keeper = argc > 1 ? argv[1] : "127.0.0.1";
    unsigned short port = (unsigned short)(argc > 2 ? atoi(argv[2]) : 7340);
    const char* id_text = argc > 3 ? argv[3] : "example-host";
    unsigned char record[QUORVANE_ENDPOINT_RECORD_SIZE];
    unsigned char query[QUORVANE_ENDPOINT_QUERY_SIZE];
    /* One byte more than the id, so that it always ends in a zero byte. */
    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE + 1] = {0};
    int failures = 0;
    int result;

    if (!Fill(record, sizeof record, id_text) || !Fill(query, sizeof query, id_text)) {
        fprintf(stderr, "host: the id must be 1 to 23 characters\n");
        return 1;
    }
    /* Where the keeper is, and at most 5 s for the connect and each wait. */
    if (SetMCUKeeper(keeper, port, 5) != 0) {
        fprintf(stderr, "host: keeper host name too long\n");
        return 1;
    }

    /* 0: the keeper answered (the log line says ACK or NAK); 1: no answer. */
    result = RegMCU(record);
    printf("host: RegMCU returned %d\n", result);
    if (result != 0) ++failures;

    /* 0: an id was handed out; 1 to 255: the keeper's refusal code, or 1
       when the exchange failed. */
    result = GetMCU(query, id);
    if (result == 0) {
        printf("host: GetMCU handed out \"%s\"\n", (const char*)id);
    } else {
        printf("host: GetMCU returned %d\n", result);
        ++failures;
    }

    /* 0: the keeper answered or could not be reached; 1: the exchange
       failed after the connection was made. */
    result = UnRegMCU(record);
    printf("host: UnRegMCU returned %d\n", result);
    if (result != 0) ++failures;

    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
