// Captures what the process writes to standard output (descriptor 1) while
// an instance lives, through a temporary file.
#ifndef QUORVANE_TESTS_STDOUT_CAPTURE_H
#define QUORVANE_TESTS_STDOUT_CAPTURE_H

#include <string>

class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();

    // Ends the capture (once) and returns the bytes written, exactly as they
    // reached the file (CR LF line ends on Windows).
    std::string Raw();

    // The same with CR LF turned into LF, for comparing lines on any platform.
    std::string Text();

  private:
    std::string path_;
    int saved_ = -1;
    bool done_ = false;
    std::string captured_;
};

#endif
