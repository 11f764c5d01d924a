// The worker reads its command line as one text, as the programs that start it write it.
#include "VelantoWorker/VelantoWorker.h"

#include <string>

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return workerMain(line.c_str());
}
