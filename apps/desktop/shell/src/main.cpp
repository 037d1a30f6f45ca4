/*
 * Hands control to the shell and returns its exit status.
 */
#include "data_recovery/shell/shell.hpp"

int main() { return app_lib::run(); }
