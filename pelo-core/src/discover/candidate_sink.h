// CandidateSink: where enumeration hands the candidates it finds, in order, as
// it finds them, so the stat phase can start on the first ones while git or
// the walk still looks for the rest. Called on the request thread only.
#pragma once

#include <string>
#include <vector>

namespace pelo::discover {

class CandidateSink {
 public:
  virtual ~CandidateSink() = default;
  // Appends `batch` to the candidates, after everything added before.
  virtual void add(std::vector<std::string> batch) = 0;
};

// Keeps every candidate in a list (for callers that want the list itself).
class CandidateList final : public CandidateSink {
 public:
  void add(std::vector<std::string> batch) override {
    if (candidates.empty()) {
      candidates = std::move(batch);
      return;
    }
    for (std::string& c : batch)
      candidates.push_back(std::move(c));
  }
  std::vector<std::string> candidates;
};

}  // namespace pelo::discover
