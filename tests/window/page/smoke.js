window.externalScriptRan = true;
