/*
 * Hands the command line to runOmbrel and returns its exit status.
 */
#include "app_entry.h"

int main(int argc, char** argv) {
    return ombrel::runOmbrel(argc, argv);
}
