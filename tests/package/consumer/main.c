/*
 * Uses the installed library through its public header only: names a keeper
 * on a port nothing listens on and checks each operation's documented result
 * for a failed connection. The library's own log lines go to standard output
 * (the driver script compares them); this program reports on standard error.
 * Exits 0 only when every result is the expected one.
 */
#include <quorvane.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(const char* what, int got, int wanted) {
    if (got != wanted) {
        fprintf(stderr, "consumer: %s returned %d, expected %d\n", what, got, wanted);
        ++failures;
    }
}

int main(void) {
    unsigned char record[QUORVANE_ENDPOINT_RECORD_SIZE];
    unsigned char query[QUORVANE_ENDPOINT_QUERY_SIZE];
    unsigned char id[QUORVANE_ENDPOINT_ID_SIZE];
    unsigned char untouched[QUORVANE_ENDPOINT_ID_SIZE];

    memset(record, 'r', sizeof record);
    memset(query, 'q', sizeof query);
    memset(id, 0xA5, sizeof id);
    memcpy(untouched, id, sizeof id);

    expect("SetMCUKeeper(NULL, 1, 1)", SetMCUKeeper(NULL, 1, 1), -1);
    expect("SetMCUKeeper(\"127.0.0.1\", 1, 1)", SetMCUKeeper("127.0.0.1", 1, 1), 0);

    /* No connection: registration reports 1, removal and lookup report 0. */
    expect("RegMCU", RegMCU(record), 1);
    fflush(stdout);
    expect("UnRegMCU", UnRegMCU(record), 0);
    fflush(stdout);
    expect("GetMCU", GetMCU(query, id), 0);
    fflush(stdout);
    if (memcmp(id, untouched, sizeof id) != 0) {
        fprintf(stderr, "consumer: GetMCU wrote the id buffer without an acknowledgement\n");
        ++failures;
    }

    if (failures != 0) {
        fprintf(stderr, "consumer: %d check(s) failed\n", failures);
        return 1;
    }
    fprintf(stderr, "consumer: all results as expected\n");
    return 0;
}
