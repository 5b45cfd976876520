// Opens the service's web client with the system opener.
#pragma once

void launchGui();
