<!DOCTYPE html>
<html lang="de">
<head><meta charset="UTF-8"><title>Vorlagen-Demo</title></head>
<body>
<p>Pfad der Anfrage: {path}</p>
<p><b>Kopfzeilen der Anfrage:</b></p>
<table>
{loop header}<tr><td>{header.name}</td><td>{header.value}</td></tr>
{end header}</table>
</body>
</html>
