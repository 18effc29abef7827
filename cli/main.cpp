/*
 * Program entry that hands the arguments to runCli and returns its result.
 */
#include "cli_app.h"

int main(int argc, char** argv) { return lumora::cli::runCli(argc, argv); }
