/*
 * Entry point; passes the arguments to orvalo::run and returns zero.
 */
#include "window/run.hpp"

int main(int argc, char** argv) {
    orvalo::run(argc, argv);
}
