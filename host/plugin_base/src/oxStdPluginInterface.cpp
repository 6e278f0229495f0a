/*
 * Keeps the host pointer for forwarding messages; attaching null stops forwarding but leaves the
 * id generator unchanged.
 */
#include "oxStdPluginInterface.h"

void oxStdPluginInterface::attachApplication(oxMainAppInterface* app)
{
    m_app = app;
    if (m_app) oxObject::SetUniqueIDGenerator(m_app->uniqueIDGenerator());
}

void oxStdPluginInterface::consoleMessage(const QString& text, int level)
{
    if (m_app) m_app->consoleMessage(text, level);
}
