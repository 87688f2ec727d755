// How deep the recursive walks of tree and get -r go: far beyond any real
// storage, well within the stack; a chain deeper than this is damage.
#pragma once

namespace stowtool {

constexpr int kMaxDepth = 1000;

// Counts the depth of a recursive walk for as long as it lives.
struct DepthGuard {
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool TooDeep() const { return depth_ > kMaxDepth; }

 private:
  int& depth_;
};

}  // namespace stowtool
