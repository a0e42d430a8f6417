/*
 * Sets up translation, then runs the created application's main loop and returns its status.
 */
#include "main_window.hh"
#include "translation.hh"

int main(int argc, char* argv[])
{
    murmel::set_up_translation();
    murmel::RefPtr<AdwApplication> application = murmel::create_application();
    return g_application_run(G_APPLICATION(application.get()), argc, argv);
}
