"""The two welcome mails exactly as the mail program must receive them."""

from sandbox import gitea_host


def _bytes(text):
    return text if isinstance(text, bytes) else text.encode()


def gemini_message(login):
    """The Gemini welcome: subject line, empty line, body without a final line feed."""
    return (b"Subject: gemini\n\nhi " + _bytes(login) + b"!\n\n"
            b"you requested a gemini space on the bramlet. this space has been activated and "
            b"anything you do in your public_gemini directory should now be reflected by the "
            b"server.\n\nif you did _not_ request this, please let an admin know.")


def gitea_message(login, password):
    """The Gitea welcome: every row ends with a line feed."""
    login = _bytes(login)
    return (b"Subject: gitea\n\nhi " + login + b"!\n\n"
            b"you requested a " + gitea_host().encode() + b" account and now you have one~\n\n"
            b"please log in with username " + login + b" and password " + _bytes(password) + b"\n\n"
            b"you'll be prompted to change the password.\n\n"
            b"if you did _not_ request this, please let an admin know.\n")
