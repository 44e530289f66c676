// Turns a command-line argument into the fixed-size record or query the
// library sends: plain text, "text:" + text, "hex:" + hex digits, or
// "@FILE" for raw bytes from a file ("@-": standard input). Whatever is
// given fills the start of the field; the rest is zero.
#ifndef QUORVANE_PAYLOAD_H
#define QUORVANE_PAYLOAD_H

#include <cstddef>
#include <string>

namespace host {

enum class PayloadStatus {
    kOk,
    kBadArgument,  // too long for the field, or not hex
    kUnreadable,   // the file cannot be read
};

// Fills out[0..size) from `argument`; on failure `message` says why.
PayloadStatus BuildPayload(const std::string& argument, std::size_t size, unsigned char* out,
                           std::string& message);

// The id as text when it is printable ASCII up to its first zero and zero
// after it; otherwise empty and `hex` holds all its bytes in hex.
bool IdAsText(const unsigned char* id, std::size_t size, std::string& text, std::string& hex);

}  // namespace host

#endif  // QUORVANE_PAYLOAD_H
