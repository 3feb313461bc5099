/*
 * Lexical path functions over '/'-separated strings; only Abs looks outside the text, to ask for
 * the working directory. Join, Dir and Abs pass their results through Clean, and Rel cleans both
 * of its inputs first, so none of these results has doubled separators, "." elements or a trailing
 * slash.
 */
#include "core/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velko::core::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  // dotdot marks how much of `out` may be backtracked over by "..".
  size_t dotdot = out.size();
  size_t r = rooted ? 1 : 0;
  const size_t n = p.size();
  while (r < n) {
    // Runs of slashes and "." elements add nothing; p[r + 1] below is in range because the "."
    // branch already took r + 1 == n.
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Trace "a/b/../c": out is "a/b" when ".." arrives, backs up to the '/' at index 1 leaving
      // "a", and "c" then gives "a/c".
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty() && !any) continue;
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 0 && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto i = p.rfind('/');
  std::string_view dir = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(dir);
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  std::string_view b = base, t = targ;
  if (b == ".") b = "";
  if (t == ".") t = "";
  const bool baseSlashed = !b.empty() && b[0] == '/';
  const bool targSlashed = !t.empty() && t[0] == '/';
  if (baseSlashed != targSlashed) {
    return Failf("Rel: can't make {} relative to {}", targpath, basepath);
  }
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  size_t bl = b.size(), tl = t.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && b[bi] != '/') ++bi;
    while (ti < tl && t[ti] != '/') ++ti;
    // Compares elements one pair at a time; for base "a/b" and targ "a/c/d" the loop stops at "b"
    // against "c" with b0 = 2 and t0 = 2.
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;  // both exhausted (only when equal, handled above)
  }
  // A ".." left in base names a directory whose name is not in the text, so no path back out of it
  // can be written.
  if (b.substr(b0, bi - b0) == "..") {
    return Failf("Rel: can't make {} relative to {}", targpath, basepath);
  }
  if (b0 != bl) {
    // Base elements left over: climb out of each.
    size_t seps = 0;
    for (size_t i = b0; i < bl; ++i)
      if (b[i] == '/') ++seps;
    // One ".." per leftover base element: the trace above has one, giving "../c/d".
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += t.substr(t0);
    }
    return out;
  }
  return std::string(t.substr(t0));
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) break;
    // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles until the path
    // fits; any other error ends the call.
    if (errno != ERANGE) return Fail(SyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return Join(std::string_view(buf.data()), p);
}

}  // namespace velko::core::path
