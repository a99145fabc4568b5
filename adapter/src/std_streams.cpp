// Whole lines to standard output and standard error; the queued writer for error lines.
#include "std_streams.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kivo/fd.hpp"

namespace kivo::adapter {
namespace {

// One thread owns the writes to standard error; everyone else only queues.
class ErrorLineWriter {
 public:
  // Never destroyed: the thread may still be inside a write while the process exits.
  static ErrorLineWriter& instance() {
    static ErrorLineWriter* writer = new ErrorLineWriter();
    return *writer;
  }

  void push(std::string line) {
    std::unique_lock lock(mutex_);
    if (!running_) {
      // Without a thread of its own the line is written as it was before, in place.
      lock.unlock();
      line.push_back('\n');
      (void)write_all(STDERR_FILENO, line);
      return;
    }
    if (queue_.size() >= kErrorLineQueueLines) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !writing_; });
  }

 private:
  ErrorLineWriter() {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    std::vector<std::string> batch;
    std::string text;
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      // Lines are dropped only while the queue is full, so every line of this batch was queued
      // before every line counted here: the count belongs right after the batch.
      batch.swap(queue_);
      const size_t dropped = std::exchange(dropped_, 0);
      writing_ = true;
      lock.unlock();
      text.clear();
      for (const std::string& line : batch) {
        text += line;
        text.push_back('\n');
      }
      if (dropped != 0) {
        text += std::to_string(dropped);
        text += kErrorLinesDropped;
        text.push_back('\n');
      }
      batch.clear();
      (void)write_all(STDERR_FILENO, text);  // a standard error that fails has nobody to tell
      lock.lock();
      writing_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<std::string> queue_;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool running_ = false;
};

}  // namespace

int write_line(int fd, std::string text) {
  text.push_back('\n');
  const Status written = write_all(fd, text);
  return written ? 0 : written.error().os_code;
}

void start_error_line_writer() { (void)ErrorLineWriter::instance(); }

void report_error_line(std::string text) { ErrorLineWriter::instance().push(std::move(text)); }

void flush_error_lines() { ErrorLineWriter::instance().flush(); }

}  // namespace kivo::adapter
