#pragma once
// A DICOM provider on a loopback port with recording callbacks: what each callback was given is
// kept, and what it answers is set by the test before the server starts.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dicomnet/server.hpp"
#include "dicomnet/tcp.hpp"
#include "support/temp_dir.hpp"

namespace sv::test {

class DicomServer {
 public:
  struct Heard {
    std::string callingAE, peer;
  };
  struct Query {
    std::string callingAE, identifier, transferSyntax;
  };

  // Each recorded object; its File holds the Part 10 bytes whichever way it came (unless
  // keepBytes is off), `size` and `sum` (FNV-1a) describe them either way.
  struct Filed {
    dicomnet::Received r;
    bool fromFile = false;
    std::uint64_t size = 0, sum = 0;
  };

  struct Sum {
    std::uint64_t h = 14695981039346656037ull, size = 0;
    void add(std::string_view b) {
      for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
      size += b.size();
    }
  };

  DicomServer() {
    server.AETitle = "SORVANTILE";
    server.TempDir = temp.path();
    server.Heard = [this](const std::string& ae, const std::string& peer) {
      std::lock_guard lock(mu);
      heard.push_back({ae, peer});
    };
    server.Store = [this](dicomnet::Received& r) -> std::optional<Error> {
      std::string bytes = std::move(r.File);  // not copied: large objects are measured
      Filed f{r, !r.Path.empty()};
      Sum sum;
      if (f.fromFile) {
        std::ifstream in(r.Path, std::ios::binary);
        std::string buf(1 << 20, '\0');
        while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
          std::string_view got(buf.data(), static_cast<std::size_t>(in.gcount()));
          sum.add(got);
          if (keepBytes) f.r.File += got;
        }
      } else {
        sum.add(bytes);
        if (keepBytes) f.r.File = std::move(bytes);
      }
      f.size = sum.size;
      f.sum = sum.h;
      std::lock_guard lock(mu);
      std::size_t n = stored.size();
      stored.push_back(std::move(f));
      if (n < storeFails.size() && storeFails[n] == 1) return Error("the disk is full");
      if (n < storeFails.size() && storeFails[n] == 2) throw std::runtime_error("thrown");
      return std::nullopt;
    };
    server.Worklist = [this](const std::string& ae, std::string_view id, const std::string& ts) {
      std::lock_guard lock(mu);
      queries.push_back({ae, std::string(id), ts});
      if (worklistFails) throw Error("the worklist is down");
      return answers;
    };
  }
  ~DicomServer() { stop(); }

  // Starts serving on a free loopback port; the callbacks and fields are fixed from here on.
  void start() {
    listener.emplace("127.0.0.1", 0);
    thread = std::thread([this] { served = server.Serve(*listener); });
  }
  void stop() {
    if (!thread.joinable()) return;
    listener->close();
    thread.join();
  }
  int port() const { return listener->port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // Copies taken under the lock.
  std::vector<Filed> filed() {
    std::lock_guard lock(mu);
    return stored;
  }
  std::vector<Heard> heardOf() {
    std::lock_guard lock(mu);
    return heard;
  }
  std::vector<Query> queried() {
    std::lock_guard lock(mu);
    return queries;
  }

  dicomnet::Server server;
  TempDir temp{"sv-dicom-provider"};
  std::vector<int> storeFails;  // per object in order: 0 files it, 1 returns an error, 2 throws
  std::vector<std::string> answers;  // the worklist's answers
  bool worklistFails = false;
  bool keepBytes = true;
  std::optional<Error> served;  // what Serve returned

 private:
  std::mutex mu;
  std::vector<Heard> heard;
  std::vector<Filed> stored;
  std::vector<Query> queries;
  std::optional<dicomnet::Listener> listener;
  std::thread thread;
};

}  // namespace sv::test
