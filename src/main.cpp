/*
 * Starts the application and returns its result as the exit status.
 */
#include "tavrin/ui/app.hpp"

int main(int argc, char** argv) { return tavrin::ui::app::run(argc, argv); }
