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
 * "No connection" below: the name did not resolve, the connect was refused,
 * failed at once (unreachable address, no local port, packet filter) or timed
 * out, or the connection reached the connecting socket itself. Only a time-out
 * sets the stored limit to -1.
 *
 * Only a whole reply frame is a reply: a keeper that closes part-way through
 * one (inside the 4-byte header or before the payload length it announced)
 * counts as a failed receive: 1, no line, idOut untouched. A keeper that
 * closes before sending any reply byte ends the reply step without a line.
 * A whole frame announcing a length of 0 is handled by its type, with the
 * request's own bytes where a payload would be.
 *
 * Log lines go to the C runtime's standard output and are flushed, at the
 * latest, when the library is unloaded.
 */

/*
 * Registers a 24-byte endpoint record.
 * Returns 1 when no connection could be made, the send/receive failed or
 * timed out, or the reply was cut short; 0 once a whole reply was read
 * (acknowledgement, refusal or other) or the keeper closed the connection
 * before replying. Only the log line tells ACK from NAK.
 */
QUORVANE_API int QUORVANE_CALL RegMCU(const void* record);

/*
 * Removes a registration. Returns 0 when no connection could be made, 1 when
 * the send/receive failed or timed out or the reply was cut short, 0 once a
 * whole reply was read or the keeper closed before replying.
 */
QUORVANE_API int QUORVANE_CALL UnRegMCU(const void* record);

/*
 * Sends a 161-byte query and asks for an endpoint id.
 * Returns 0 on an acknowledgement (idOut receives 24 bytes), the refusal code
 * (0..255) on a refusal, 0 when no connection could be made, 1 when the
 * send/receive failed or timed out, the reply was cut short or of no usable
 * type, or the keeper closed before replying.
 * idOut is written only on an acknowledgement.
 */
QUORVANE_API int QUORVANE_CALL GetMCU(const void* query, void* idOut);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_H */
