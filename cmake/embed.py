#!/usr/bin/env python3
"""Writes a C++ source that holds a file's bytes: embed.py <input> <output.cpp> <symbol> [brotli]."""
import sys

src, out, symbol = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(src, "rb").read()
lines = []
for i in range(0, len(data), 20):
    lines.append(",".join(str(b) for b in data[i:i + 20]))
body = ",\n".join(lines) if data else "0"
with open(out, "w") as f:
    f.write("#include <cstddef>\n#include <string_view>\n")
    f.write("namespace tarvel::embedded {\n")
    f.write(f"static const unsigned char {symbol}_data[] = {{\n{body}\n}};\n")
    f.write(f"std::string_view {symbol}() {{ return std::string_view(reinterpret_cast<const char*>({symbol}_data), {len(data)}); }}\n")
    f.write("}\n")
