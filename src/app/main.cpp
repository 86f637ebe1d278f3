/*
 * Hands the arguments to `app::run`, which ends the process itself.
 */
#include "app/entry.h"

int main(int argc, char** argv) { app::run(argc, argv); }
