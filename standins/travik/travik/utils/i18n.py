"""Translation: the English text is the key; this host ships no catalogue."""


def gettext(message):
    return message
