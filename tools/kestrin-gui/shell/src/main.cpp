#include "run.hpp"

int main(int argc, char** argv) { return kestrin_gui::run(argc, argv); }
