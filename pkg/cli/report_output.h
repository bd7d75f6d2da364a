#pragma once
// The report's way to standard output: a streambuf that writes through
// write(2) with a buffer of its own and keeps the first error, so that a
// report lost to a full disk is told from one written (a reader gone away
// gives EPIPE, which the caller may let pass).

#include <cstddef>
#include <streambuf>

namespace cli {

// Standard output through write(2) and a buffer of its own, keeping the
// first error: a report lost to a full disk is then told from one written.
class ReportOutput : public std::streambuf {
 public:
  explicit ReportOutput(int fd) : fd_(fd) { reset(); }
  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;
  ~ReportOutput() override { sync(); }

  // The first error number a write gave, 0 if none.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (drain() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain(); }

 private:
  void reset() { setp(buf_, buf_ + sizeof buf_); }
  // Writes what the buffer holds; -1 once a write failed.
  int drain();

  int fd_;
  int error_ = 0;
  char buf_[8192];
};

}  // namespace cli
