// In-memory twins for session tests: a clock that moves only when the
// session waits, and a serial port whose far end is a test function. No
// real time passes: a read with nothing to deliver moves the clock by the
// port's read time-out, so a 2 s time-out costs twenty loop turns.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/random.h"
#include "common/sha256.h"
#include "device_files/clock.h"
#include "device_files/device_files.h"
#include "reference.h"
#include "serial/port.h"

namespace twin {

using namespace std::chrono_literals;
using Request = reference::Request;

// Waiting moves the time at once. Sleeps are kept one by one and spins as a sum, so tests can
// check how the session waited as well as how long.
class FakeClock final : public device_files::Clock {
 public:
  time_point now() override { return now_; }
  void sleep(duration length) override {
    sleeps.push_back(length);
    now_ += length;
  }
  void spin(duration length) override {
    spun += length;
    now_ += length;
  }
  // Leaves the time alone, so a loop that did nothing but yield would not reach its deadline.
  void yield() override {}
  void advance(duration length) { now_ += length; }

  std::vector<duration> sleeps;
  duration spun{};

 private:
  // Starts far from the epoch, so now() differs from a default-constructed time_point.
  time_point now_ = time_point(std::chrono::hours(1000));
};

// Needed before the class itself, because Device takes a TwinPort& and TwinPort stores a Device.
class TwinPort;
// The far end: called once for every complete request the host sent.
using Device = std::function<void(TwinPort& port, const Request& request)>;

// Everything runs on the caller's thread. write() collects bytes until a request is complete and
// calls the device from inside that call; the device queues its replies with deliver(), and read()
// hands them out once the clock reaches them.
class TwinPort final : public serial::Port {
 public:
  // Keeps a reference to the clock, which must outlive the port.
  TwinPort(FakeClock& clock, Device device) : clock_(clock), device_(std::move(device)) {}

  std::size_t read(std::span<char> buffer) override {
    if (hung_up) throw common::Error("串口已断开。");
    const auto now = clock_.now();
    // Nothing due within the time-out: wait it out and return 0. Bytes due exactly at its end
    // still count as in time.
    if (inbox_.empty() || inbox_.front().first > now + read_timeout) {
      clock_.advance(read_timeout);
      return 0;
    }
    // Waits just as long as needed: a reply due in 30 ms moves the clock by 30 ms, not by the
    // whole time-out.
    if (inbox_.front().first > now) clock_.advance(inbox_.front().first - now);
    std::string& bytes = inbox_.front().second;
    // Takes bytes from the front entry alone, so separate deliver() calls stay separate reads.
    // What does not fit the buffer stays for the next read.
    const std::size_t n = std::min(buffer.size(), bytes.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    bytes.erase(0, n);
    if (bytes.empty()) inbox_.pop_front();
    return n;
  }

  void write(std::string_view bytes) override {
    if (hung_up) throw common::Error("串口已断开。");
    slices.push_back(bytes.size());
    stream_.append(bytes);
    std::string problem;
    for (auto& request : reference::take_requests(stream_, problem)) {
      // Recorded before the device is called, so the device already finds this request in the
      // list.
      requests.push_back(request);
      device_(*this, request);
    }
    // Reported after the requests cut out before the bad one have been served. ADD_FAILURE marks
    // the test as failed but lets it run on.
    if (!problem.empty()) ADD_FAILURE() << problem;
  }

  void drain() override { ++drains; }
  void set_dtr(bool active) override { lines.push_back(active ? "DTR+" : "DTR-"); }
  void set_rts(bool active) override { lines.push_back(active ? "RTS+" : "RTS-"); }

  // Queues bytes for the host, readable `delay` from now. Bytes queued
  // later never overtake earlier ones.
  void deliver(std::string bytes, device_files::Clock::duration delay = {}) {
    auto when = clock_.now() + delay;
    // Keeps the queue sorted by time, so read() need look no further than the front. After a reply
    // due in 30 ms, one queued without delay also becomes due at 30 ms.
    if (!inbox_.empty() && inbox_.back().first > when) when = inbox_.back().first;
    inbox_.emplace_back(when, std::move(bytes));
  }

  // The reply to `request` with `payload` (and `status`).
  void reply(const Request& request, std::string_view payload, std::uint8_t status = 0,
             device_files::Clock::duration delay = {}) {
    // Repeats the request's command and sequence number, by which the session recognises its
    // reply.
    deliver(reference::wire(request.command, status, request.sequence, payload), delay);
  }

  std::chrono::milliseconds read_timeout = device_files::kReadTimeout;
  // While set, read() and write() throw, even if replies are still queued.
  bool hung_up = false;
  std::vector<Request> requests;
  std::vector<std::size_t> slices;  // size of every write call
  int drains = 0;
  std::vector<std::string> lines;

 private:
  FakeClock& clock_;
  Device device_;
  std::string stream_;  // written bytes not yet cut into requests
  std::deque<std::pair<device_files::Clock::time_point, std::string>> inbox_;
};

// Low byte first: le(476, 2) gives DC 01. Bits beyond `width` bytes are dropped.
inline std::string le(std::uint64_t value, int width) {
  std::string out;
  reference::put(out, value, width);
  return out;
}

inline std::string hmac_hex(std::string_view key, std::string_view message) {
  // Large enough for whichever digest OpenSSL offers; `length` receives the size used, 32 for
  // SHA-256, which makes 64 hex digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  return common::hex(std::string_view(reinterpret_cast<const char*>(mac), length));
}

// Splits at zero bytes: "space", zero, "/sd" gives two words. Starts with one empty word, so the
// result has a first element even for an empty payload, and text() can read w[0] unchecked.
inline std::vector<std::string> words(std::string_view payload) {
  std::vector<std::string> out(1);
  for (char c : payload) {
    if (c == '\0') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

inline const std::string kCredential = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A small file service in memory: enough of the device side to run real
// sessions and uploads against. `intercept` sees every request first and
// may answer it itself (return true) to script faults.
class MemoryDevice {
 public:
  MemoryDevice() = default;

  void operator()(TwinPort& port, const Request& request) {
    if (intercept && intercept(port, request)) return;
    port.reply(request, answer(request, port), status_, reply_delay);
    status_ = 0;
  }

  // Can be set or replaced between requests. Its replies do not pass through `reply_delay`.
  std::function<bool(TwinPort&, const Request&)> intercept;
  std::string credential = kCredential;
  std::vector<std::string> mount_paths = {"/sd/"};
  bool flash_root = false;
  std::uint64_t flash_total = 1 << 20;
  // Announced in the hello reply and not enforced: kWrite takes longer chunks as well.
  std::uint16_t chunk = 476;
  device_files::Clock::duration reply_delay{};
  std::map<std::string, std::string> files;  // device path -> bytes
  // Consulted by kStat and independent of `mount_paths`, so a directory can exist on a volume that
  // is not listed as mounted.
  std::set<std::string> directories = {"/sd", "/little_flash", "/studio_assets"};
  std::vector<std::string> commits;  // "staged -> final"
  std::vector<std::string> deletes;

 private:
  // Sets the status as a side effect and returns the code as a one-byte payload.
  std::string fail(unsigned char code) {
    status_ = 1;
    return std::string(1, static_cast<char>(code));
  }

  std::string answer(const Request& r, TwinPort&) {
    const std::string& p = r.payload;
    switch (r.command) {
      case device_files::kHello:
        // Kept for kAuthenticate, whose expected HMAC is computed over it.
        nonce_ = p.substr(0, 4);
        return nonce_ + le(chunk, 2) + "\x01\x01";
      case device_files::kAuthenticate:
        return p == "\x40" + hmac_hex(credential, nonce_) ? "\x01" : "\x00";
      case device_files::kListMounts: {
        std::string entries;
        // "/sd/" becomes 04 "/sd/" 03 "fat", nine bytes, and the reply puts 09 00 in front of
        // them.
        for (const auto& path : mount_paths) entries += le(path.size(), 1) + path + le(3, 1) + "fat";
        return le(entries.size(), 2) + entries;
      }
      case device_files::kStat:
        // A missing path is no failure here, but a normal reply with an empty payload.
        return files.contains(p) || directories.contains(p) ? "\x01" : "";
      case device_files::kMakeDirectory:
        directories.insert(p);
        return "";
      // The path starts after the first payload byte. The file is emptied at once, before the
      // first write arrives.
      case device_files::kOpen: {
        const auto handle = static_cast<char>(next_handle_++);
        open_[handle] = p.substr(1);
        files[p.substr(1)] = "";
        return std::string(1, handle);
      }
      case device_files::kWrite: {
        if (!open_.contains(p[0])) return fail(9);
        std::string& file = files[open_[p[0]]];
        const auto offset = reference::get(p, 1, 4);
        // Grows the file with zero bytes up to the end of this chunk: offset 10 with 4 bytes makes
        // an empty file 14 long. The chunk then overwrites its range in place, so a repeated write
        // leaves the same content.
        if (file.size() < offset + p.size() - 5) file.resize(offset + p.size() - 5);
        file.replace(offset, p.size() - 5, p.substr(5));
        return p.substr(0, 5);
      }
      case device_files::kClose: {
        if (!open_.contains(p[0])) return fail(9);
        const auto size = files[open_[p[0]]].size();
        // The handle is gone afterwards, so closing it again fails with code 9.
        open_.erase(p[0]);
        return le(size, 4);
      }
      case device_files::kDelete:
        // Noted even if no such file exists.
        deletes.push_back(p);
        files.erase(p);
        return "";
      case device_files::kText:
        return text(words(p));
    }
    return fail(22);
  }

  std::string text(const std::vector<std::string>& w) {
    if (w[0] == "studio-storage-v1") return w[0];
    if (w[0] == "studio-storage-flash-root") return flash_root ? "studio_assets" : "";
    // The volume named in the request is ignored: each one reports `flash_total` as its size and 0
    // as used.
    if (w[0] == "space") return le(flash_total, 8) + le(0, 8);
    if (w[0] == "studio-storage-reboot") return "rebooting";
    // The size test guards w[1] and w[2]; a "check" with another number of words falls through to
    // fail(22).
    if (w[0] == "check" && w.size() == 3) {
      if (!files.contains(w[1])) return "unreadable";
      return common::sha256_hex(files[w[1]]) == w[2] ? "match" : "different";
    }
    if (w[0] == "commit" && w.size() == 3) {
      commits.push_back(w[1] + " -> " + w[2]);
      // Replaces an existing final file, after which the staged name is removed, so the pair acts
      // as a move.
      files[w[2]] = files[w[1]];
      files.erase(w[1]);
      return "committed";
    }
    return fail(22);
  }

  std::string nonce_;
  std::map<char, std::string> open_;  // handle -> staged path
  int next_handle_ = 1;
  std::uint8_t status_ = 0;
};

// A connected session over a twin port driven by `device`.
struct Rig {
  // Captures the device by reference, so a test can change it while connected, and the device must
  // outlive the Rig. Options reach the session as given.
  explicit Rig(MemoryDevice& device, device_files::Options options = {}) {
    auto owned = std::make_unique<TwinPort>(clock, [&device](TwinPort& p, const Request& r) { device(p, r); });
    port = owned.get();
    session.emplace(device_files::DeviceFiles::connect(std::move(owned), kCredential, clock, options));
    // Drops the handshake's three requests, so tests count from zero. Slices, drains and control
    // lines keep their handshake values.
    port->requests.clear();
  }
  device_files::DeviceFiles& operator*() { return *session; }
  device_files::DeviceFiles* operator->() { return &*session; }
  std::vector<std::uint8_t> commands() const {
    std::vector<std::uint8_t> out;
    for (const auto& r : port->requests) out.push_back(r.command);
    return out;
  }

  // Comes before `session` so that it is destroyed later; the session's port refers to it.
  FakeClock clock;
  TwinPort* port = nullptr;  // owned by the session
  std::optional<device_files::DeviceFiles> session;
};

}  // namespace twin
