"""Every export of the public header is declared, by name, in both bindings,
and every name they declare is one the library exports (the symbol map and
the DLLs' .def files, where present)."""

import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
header = (root / "include/ufdk/ufdk.h").read_text()
exports = set(re.findall(r"UFDK_API\s[^;(]*?UFDK_CALL\s+(\w+)\s*\(", header))

python = (root / "bindings/python/ufdk/_native.py").read_text()
python_names = set(re.findall(r'^\s+"(\w+)": \(', python, re.M))
csharp = (root / "bindings/dotnet/Ufdk/NativeMethods.cs").read_text()
csharp_names = set(re.findall(r"static extern [\w\[\]]+ (\w+)\(", csharp))

problems = []
for binding, names in (("python", python_names), ("C#", csharp_names)):
    for missing in sorted(exports - names):
        problems.append(f"{binding} lacks {missing}")
    for extra in sorted(names - exports):
        problems.append(f"{binding} declares {extra}, which the header does not")

for listing in [root / "src/api/libufdk.map", *sorted(root.glob("src/api/*.def"))]:
    if not listing.exists():
        continue
    text = listing.read_text()
    if "UFDK_*" in text:
        continue  # a glob lists nothing by name
    listed = set(re.findall(r"\b(UFDK_\w+|test)\b", text)) - {"UFDK_2", "UFDK_2.1"}
    for missing in sorted(exports - listed):
        problems.append(f"{listing.name} does not export {missing}")

# A DLL's export table (objdump -p): the names after the ordinals.
if "--pe-exports" in sys.argv:
    dump = pathlib.Path(sys.argv[sys.argv.index("--pe-exports") + 1]).read_text()
    table = dump.split("[Ordinal/Name Pointer] Table", 1)[-1]
    dll = set(re.findall(r"\]\s+(\w+)\s*$", table, re.M))
    for binding, names in (("python", python_names), ("C#", csharp_names)):
        for missing in sorted(names - dll):
            problems.append(f"the DLL does not export {missing}, which {binding} declares")

print(f"{len(exports)} exports checked against both bindings")
for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
