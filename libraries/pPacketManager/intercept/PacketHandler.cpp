/*
 * Gives packet helpers default destruction and a class name that subclasses may override.
 */
#include "PacketHandler.h"

PacketHandler::~PacketHandler() = default;

std::string PacketHandler::GetMyClassName() const { return "PacketHandler"; }
