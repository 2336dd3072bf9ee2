// Sanitises files for the browser check: arguments are pairs of an input and an output path.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "mail-safety/sanitise.h"

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string html{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::ofstream out(argv[i + 1], std::ios::binary);
    out << envelark::safety::sanitise_html(html);
    if (!in || !out) {
      std::cerr << "sanitise_files: cannot read " << argv[i] << " or write " << argv[i + 1] << "\n";
      return 1;
    }
  }
  return 0;
}
