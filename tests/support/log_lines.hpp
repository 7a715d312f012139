#pragma once
// Log lines kept for the test to read: a Logger that records, shared by its copies.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace sv::test {

struct Lines {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  Logger logger(Level min = Level::Info) const {
    return Logger(
        [mu = mu, lines = lines](std::string_view l) {
          std::lock_guard lock(*mu);
          lines->emplace_back(l);
        },
        min);
  }
  // The lines that contain `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::lock_guard lock(*mu);
    std::vector<std::string> out;
    for (auto& l : *lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::size_t count(std::string_view part) const { return matching(part).size(); }
  std::vector<std::string> all() const {
    std::lock_guard lock(*mu);
    return *lines;
  }
};

}  // namespace sv::test
