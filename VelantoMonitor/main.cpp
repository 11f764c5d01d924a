/*
 * Runs the monitor with the process's arguments; its result is the exit code.
 */
#include "VelantoMonitor/VelantoMonitor.h"

int main(int argc, char** argv) {
    return monitorMain(argc, argv);
}
