// Names the function at a code address from the symbol table of the file it
// was loaded from (the plug-ins keep their local symbols in .symtab even
// though they export almost nothing): how a test sees which method a raw
// vtable entry of a real object reaches.
#pragma once

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace x2test {

struct ElfFunction {
  uint64_t value = 0, size = 0;
  std::string mangled;
};

class ElfSymbols {
 public:
  // Reads the function symbols of one ELF file; empty when it has none.
  explicit ElfSymbols(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      close(fd);
      return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    const auto *base = static_cast<const unsigned char *>(map);
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
    const bool elf64 = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
                       eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_shentsize == sizeof(Elf64_Shdr);
    if (elf64 && eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) <= size) {
      const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
      for (int pass = 0; pass < 2 && functions_.empty(); ++pass) {
        const uint32_t wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
        for (unsigned i = 0; i < eh->e_shnum; ++i) {
          if (sh[i].sh_type != wanted || sh[i].sh_link >= eh->e_shnum) continue;
          const Elf64_Shdr &strtab = sh[sh[i].sh_link];
          if (sh[i].sh_offset + sh[i].sh_size > size || strtab.sh_offset + strtab.sh_size > size)
            continue;
          const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
          const size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
          const char *names = reinterpret_cast<const char *>(base + strtab.sh_offset);
          for (size_t k = 0; k < n; ++k) {
            if (ELF64_ST_TYPE(syms[k].st_info) != STT_FUNC || syms[k].st_name >= strtab.sh_size)
              continue;
            const char *name = names + syms[k].st_name;
            if (strnlen(name, strtab.sh_size - syms[k].st_name) == strtab.sh_size - syms[k].st_name)
              continue;
            functions_.push_back({syms[k].st_value, syms[k].st_size, name});
          }
        }
      }
    }
    munmap(map, size);
  }

  bool empty() const { return functions_.empty(); }

  // Every function covering offset (aliases share one address).
  std::vector<std::string> at(uint64_t offset) const {
    std::vector<std::string> names;
    for (const ElfFunction &f : functions_)
      if (offset == f.value || (offset > f.value && offset < f.value + f.size))
        names.push_back(f.mangled);
    return names;
  }

 private:
  std::vector<ElfFunction> functions_;
};

inline std::string demangle(const std::string &mangled) {
  int status = 0;
  char *text = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return mangled;
  std::string out(text);
  std::free(text);
  return out;
}

// The mangled names of the function at a code address of this process.
inline std::vector<std::string> functionsAt(const void *address) {
  static std::map<std::string, std::unique_ptr<ElfSymbols>> files;
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return {};
  Dl_info self{};
  dladdr(reinterpret_cast<const void *>(&functionsAt), &self);
  // The main program's entry in the loader's list has no usable path.
  const std::string path =
      info.dli_fbase == self.dli_fbase || info.dli_fname == nullptr || info.dli_fname[0] == '\0'
          ? std::string("/proc/self/exe")
          : std::string(info.dli_fname);
  auto &file = files[path];
  if (!file) file = std::make_unique<ElfSymbols>(path);
  return file->at(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address) -
                                        reinterpret_cast<uintptr_t>(info.dli_fbase)));
}

}  // namespace x2test
