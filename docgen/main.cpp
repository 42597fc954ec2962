// kavel_docgen: writes the manual page or the bash completion of one program, made from its
// command-line tables. Run at build time. With `pictures`, writes the sample pictures of the
// README's screenshots into a directory (scripts/screenshots.sh; not run at build time).
//
//   kavel_docgen kavel_pmustat|kavel_hostscope man|completion <output file>
//   kavel_docgen pictures <directory>
#include <fstream>
#include <iostream>
#include <string>

#include "docgen/picture_samples.h"
#include "docgen/programs.h"
#include "docgen/reference.h"
#include "kavel_hostscope/hostscope_main.h"
#include "kavel_pmustat/pcm_bin.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "pictures") {
    try {
      for (const auto& path : docgen::write_picture_samples(argv[2])) std::cout << path << "\n";
    } catch (const std::exception& e) {
      std::cerr << "kavel_docgen: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  if (argc != 4) {
    std::cerr << "usage: kavel_docgen kavel_pmustat|kavel_hostscope man|completion <output file>\n"
                 "       kavel_docgen pictures <directory>\n";
    return 2;
  }
  const std::string program = argv[1], what = argv[2], path = argv[3];
  cli::parser parser("");
  docgen::program_doc doc;
  if (program == "kavel_pmustat") {
    parser = pmustat::command_line_parser();
    doc = docgen::pmustat_doc();
  } else if (program == "kavel_hostscope") {
    parser = hostscope_parser("kavel_hostscope");
    doc = docgen::hostscope_doc();
  } else {
    std::cerr << "kavel_docgen: unknown program " << program << "\n";
    return 2;
  }
  std::string text;
  if (what == "man")
    text = docgen::man_page(parser, doc);
  else if (what == "completion")
    text = docgen::bash_completion(parser);
  else {
    std::cerr << "kavel_docgen: unknown kind " << what << "\n";
    return 2;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "kavel_docgen: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}
