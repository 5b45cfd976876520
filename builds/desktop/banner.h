// The four-line identification block printed before every action.
#pragma once

void printBanner();
