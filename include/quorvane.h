/*
 * Quorvane: client library for the MCU keeper service.
 *
 * A host loads the library, names the keeper with SetMCUKeeper, then calls
 * RegMCU, UnRegMCU or GetMCU. Each call is one short TCP exchange (one request
 * frame, one reply frame) on the calling thread; progress lines go to standard
 * output. Records passed in are copied to the wire unchanged; the library keeps
 * no pointer after a call returns.
 *
 * Usable from C and C++. On Windows the functions use the C calling convention
 * (__cdecl) and are exported by their plain names from Quorvane.dll.
 */
#ifndef QUORVANE_H
#define QUORVANE_H

#ifdef _WIN32
#define QUORVANE_CALL __cdecl
#if defined(QUORVANE_BUILDING) || defined(QUORVANE_STATIC)
#define QUORVANE_API
#else
#define QUORVANE_API __declspec(dllimport)
#endif
#else
#define QUORVANE_CALL
#ifdef QUORVANE_BUILDING
#define QUORVANE_API __attribute__((visibility("default")))
#else
#define QUORVANE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the byte records exchanged with the keeper. */
enum {
    QUORVANE_ENDPOINT_RECORD_SIZE = 24, /* EndpointRecord: RegMCU, UnRegMCU */
    QUORVANE_ENDPOINT_QUERY_SIZE = 161, /* EndpointQuery: GetMCU */
    QUORVANE_ENDPOINT_ID_SIZE = 24      /* EndpointId: filled by GetMCU */
};

/* Longest keeper host text SetMCUKeeper accepts (any DNS name). */
enum { QUORVANE_MAX_HOST_LENGTH = 253 };

/*
 * Stores the keeper's host (dotted IPv4 address or host name), TCP port and
 * time limit in seconds (0 or less: no limit). Opens no connection.
 * Returns 0; returns -1 and changes nothing when host is null or longer than
 * QUORVANE_MAX_HOST_LENGTH characters. A time-out in any exchange sets the
 * stored limit to -1 (no limit) until SetMCUKeeper is called again.
 */
QUORVANE_API int QUORVANE_CALL SetMCUKeeper(const char* host, unsigned short port, int timeLimit);

/*
 * Registers a 24-byte endpoint record.
 * Returns 1 when no connection could be made or the send/receive failed or
 * timed out; 0 once a reply was read (acknowledgement, refusal or other) or
 * the keeper closed the connection. Only the log line tells ACK from NAK.
 */
QUORVANE_API int QUORVANE_CALL RegMCU(const void* record);

/*
 * Removes a registration. Returns 0 when no connection could be made, 1 when
 * the send/receive failed or timed out, 0 once a reply was read.
 */
QUORVANE_API int QUORVANE_CALL UnRegMCU(const void* record);

/*
 * Sends a 161-byte query and asks for an endpoint id.
 * Returns 0 on an acknowledgement (idOut receives 24 bytes), the refusal code
 * (0..255) on a refusal, 0 when no connection could be made, 1 when the
 * send/receive failed, timed out or the reply was of no usable type.
 * idOut is written only on an acknowledgement.
 */
QUORVANE_API int QUORVANE_CALL GetMCU(const void* query, void* idOut);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
