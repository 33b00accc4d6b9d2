/*
 * Hands the command line to app_main and returns its exit status.
 */
#include "app/startup/app_main.h"

int main(int argc, char** argv) { return talvex::app_main(argc, argv); }
