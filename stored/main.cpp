// Entry point of the Storage daemon program.
#include "stored/stored_daemon.h"

int main(int argc, char* argv[]) { WyvornMain(argc, argv); }
