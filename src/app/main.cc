/*
 * Program entry: hands the command line to run_app and returns zero.
 */
#include "app/run_app.h"

int main(int argc, char** argv) { cadra::app::run_app(argc, argv); }
