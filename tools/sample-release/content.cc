#include "sample-release/content.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace velko::tools {

namespace {

// GGUF value type codes written before each value; an array record also names its element type.
enum : uint32_t { kU32 = 4, kString = 8, kArray = 9 };

// All integers are written little-endian, lowest byte first.
void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A GGUF string is a 64-bit length followed by the bytes, with no terminator.
void str(std::string& out, const std::string& s) {
  le64(out, s.size());
  out += s;
}

// Accumulates records in write order; count must equal the number of records in body, because the
// header states it ahead of them.
struct Metadata {
  std::string body;
  uint64_t count = 0;

  void String(const std::string& key, const std::string& v) {
    str(body, key);
    le32(body, kString);
    str(body, v);
    ++count;
  }
  // Stores only the low 32 bits of v.
  void U32(const std::string& key, int64_t v) {
    str(body, key);
    le32(body, kU32);
    le32(body, static_cast<uint32_t>(v));
    ++count;
  }
  // Array record: the key, the array type, the element type, the element count, then each string.
  void Strings(const std::string& key, const std::vector<std::string>& v) {
    str(body, key);
    le32(body, kArray);
    le32(body, kString);
    le64(body, v.size());
    for (const auto& s : v) str(body, s);
    ++count;
  }
};

}  // namespace

std::string GGUFHeader(const ModelShape& s) {
  const std::string a = "llama";
  Metadata m;
  m.String("general.architecture", a);
  m.String("general.name", s.name);
  m.U32("general.alignment", 32);
  m.U32(a + ".block_count", s.blocks);
  m.U32(a + ".context_length", s.contextLength);
  m.U32(a + ".embedding_length", s.embedding);
  m.U32(a + ".attention.head_count", s.heads);
  m.U32(a + ".attention.head_count_kv", s.headsKV);
  m.U32(a + ".attention.key_length", s.keyLength);
  // value_length reuses keyLength, so keys and values get the same per-head size.
  m.U32(a + ".attention.value_length", s.keyLength);
  m.String("tokenizer.ggml.model", "gpt2");
  std::vector<std::string> tokens;
  // 256 single-byte tokens, formatted with two uppercase hex digits from <0x00> to <0xFF>.
  for (int i = 0; i < 256; ++i) tokens.push_back(fmt::format("<0x{:02X}>", i));
  m.Strings("tokenizer.ggml.tokens", tokens);

  // Fixed prefix: magic, version 3, tensor count and metadata count, each integer little-endian.
  std::string out = "GGUF";
  le32(out, 3);
  le64(out, 0);  // no tensors
  le64(out, m.count);
  out += m.body;
  // Tensor data would start at the next multiple of the alignment.
  if (out.size() % 32 != 0) out.append(32 - out.size() % 32, '\0');
  return out;
}

// Each 8-byte word advances state once, and a final partial word uses its low bytes and discards
// the rest. So a Fill of 5 bytes and then 3 differs from a single Fill of 8, which matters when a
// stream is continued across calls.
void Filler::Fill(char* buf, size_t n) {
  // splitmix64: fast, and the same on every machine.
  size_t i = 0;
  while (i < n) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const size_t k = std::min<size_t>(8, n - i);
    for (size_t j = 0; j < k; ++j) buf[i + j] = static_cast<char>((z >> (8 * j)) & 0xff);
    i += k;
  }
}

std::string FillerFile(const std::string& magic, uint64_t seed, size_t n) {
  // The length is at least the magic's size: n of 2 with a 4-byte magic gives just the magic. The
  // filler starts after the magic, so the magic consumes no stream output.
  std::string out(std::max(n, magic.size()), '\0');
  std::memcpy(out.data(), magic.data(), magic.size());
  Filler f{seed};
  f.Fill(out.data() + magic.size(), out.size() - magic.size());
  return out;
}

// The name fills both the executable and bundle-name keys, and the version fills both version
// keys.
std::string InfoPlist(const std::string& name, const std::string& identifier, const std::string& version) {
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>{0}</string>
	<key>CFBundleIdentifier</key>
	<string>{1}</string>
	<key>CFBundleName</key>
	<string>{0}</string>
	<key>CFBundlePackageType</key>
	<string>APPL</string>
	<key>CFBundleShortVersionString</key>
	<string>{2}</string>
	<key>CFBundleVersion</key>
	<string>{2}</string>
	<key>LSMinimumSystemVersion</key>
	<string>13.0</string>
</dict>
</plist>
)",
                     name, identifier, version);
}

// Doubled braces are fmt escapes, so the script sees ${1:-}. Any of the three version spellings
// prints the version line; anything else echoes the arguments. Both paths exit 0.
std::string VersionScript(const std::string& name, const std::string& version) {
  return fmt::format(R"SH(#!/bin/sh
# {0} {1}: a sample build for development and tests.
case "${{1:-}}" in
  --version|-version|version)
    echo "{0} version {1} (velko sample)"
    exit 0
    ;;
esac
echo "{0} {1} (velko sample) started with: $*"
exit 0
)SH",
                     name, version);
}

// The text is returned as is, not passed through fmt, so its shell braces stay single.
std::string UVStandIn() {
  // Accepts exactly the two command lines the installer runs (through
  // /usr/bin/env with an empty environment) and refuses anything else with
  // status 2, as the real tool does for a usage error.
  return R"SH(#!/bin/sh
# Stand-in for the uv tool in the sample release. It understands the two
# commands the installer runs to build a private Python runtime:
#   uv --no-config --no-progress --directory P sync --frozen --extra cpu
#      --managed-python --python 3.12.N --no-install-package pyopenjtalk
#   uv --no-config --no-progress --directory P pip install --python
#      P/.venv/bin/python --no-deps --no-index --no-build WHEEL
# sync makes P/.venv with a small interpreter script kept under
# UV_PYTHON_INSTALL_DIR; pip install records the wheel in
# P/.venv/installed-wheels.txt.
set -eu

fail() {
  echo "error: $*" >&2
  exit 2
}

expect() {
  [ $# -ge 2 ] || fail "internal: expect needs a value"
  want=$1
  got=$2
  [ "$got" = "$want" ] || fail "unexpected argument '$got' (expected '$want')"
}

[ $# -ge 4 ] || fail "missing arguments"
expect --no-config "$1"
expect --no-progress "$2"
expect --directory "$3"
project=$4
shift 4
[ -d "$project" ] || fail "project directory $project does not exist"
[ $# -ge 1 ] || fail "missing command"

case "$1" in
  sync)
    [ $# -eq 9 ] || fail "sync: expected 8 arguments, got $(($# - 1))"
    expect --frozen "$2"
    expect --extra "$3"
    expect cpu "$4"
    expect --managed-python "$5"
    expect --python "$6"
    version=$7
    case "$version" in
      3.12.*) ;;
      *) fail "sync: unsupported Python version '$version'" ;;
    esac
    expect --no-install-package "$8"
    expect pyopenjtalk "$9"
    [ -f "$project/uv.lock" ] || fail "sync --frozen: $project/uv.lock is missing"
    : "${HOME:?HOME must be set}"
    : "${UV_PYTHON_INSTALL_DIR:?UV_PYTHON_INSTALL_DIR must be set}"
    : "${UV_CACHE_DIR:?UV_CACHE_DIR must be set}"
    python_home="$UV_PYTHON_INSTALL_DIR/cpython-$version-macos-aarch64-none"
    mkdir -p "$python_home/bin" "$UV_CACHE_DIR" "$project/.venv/bin" \
      "$project/.venv/lib/python3.12/site-packages"
    cat > "$python_home/bin/python3.12" <<EOF
#!/bin/sh
# Interpreter stand-in of the sample release.
if [ "\${1:-}" = "--version" ]; then
  echo "Python $version"
  exit 0
fi
if [ "\${1:-}" = "-m" ] && [ "\${2:-}" = "uvicorn" ]; then
  shift 2
  echo "uvicorn (sample release): would serve \$*"
  exit 0
fi
echo "python (sample release): \$*"
exit 0
EOF
    chmod 755 "$python_home/bin/python3.12"
    ln -sf "$python_home/bin/python3.12" "$project/.venv/bin/python"
    printf 'home = %s\nversion_info = %s\n' "$python_home/bin" "$version" > "$project/.venv/pyvenv.cfg"
    echo "Resolved 3 packages; installed into $project/.venv"
    ;;
  pip)
    [ $# -eq 8 ] || fail "pip: expected 7 arguments, got $(($# - 1))"
    expect install "$2"
    expect --python "$3"
    expect "$project/.venv/bin/python" "$4"
    expect --no-deps "$5"
    expect --no-index "$6"
    expect --no-build "$7"
    wheel=$8
    case "$wheel" in
      *.whl) ;;
      *) fail "pip install: '$wheel' is not a wheel" ;;
    esac
    [ -f "$wheel" ] || fail "pip install: $wheel does not exist"
    [ -x "$project/.venv/bin/python" ] || fail "pip install: no environment at $project/.venv (run sync first)"
    echo "${wheel##*/}" >> "$project/.venv/installed-wheels.txt"
    mkdir -p "$project/.venv/lib/python3.12/site-packages/pyopenjtalk"
    echo "Installed 1 package: ${wheel##*/}"
    ;;
  *)
    fail "unrecognized subcommand '$1'"
    ;;
esac
)SH";
}

}  // namespace velko::tools
