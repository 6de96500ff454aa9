// Declares what high/ builds on.
#pragma once
